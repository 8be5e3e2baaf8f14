#pragma once

#include "ui/app_root_model.h"

#include "page_model_fixture.h"
#include "ui/quick_view_helpers.h"

#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace lumaret::test {

// The program's real root view on the fakes of PageModelFixture, in an offscreen window, with the
// controller the view creates started.
class RootViewFixture : public PageModelFixture {
protected:
    std::unique_ptr<QQuickView> view;
    QObject* appRoot = nullptr;

    void SetUp() override {
        // The root creates its own model: the fixture's model is replaced by the view's.
        AppRootModel::setFactory({});
        AppRootModel::setFactory([this] {
            AppRootParts parts =
                fakeAppRootParts(directory.path(), clock, timers, keychain, nullptr, builtIn);
            parts.gateActions.retry = [this]() -> QCoro::Task<> {
                return retry ? retry() : controller->retryConnection();
            };
            controller = parts.controller.get();
            return parts;
        });
        view = std::make_unique<QQuickView>();
        QString errors;
        appRoot = loadAppRoot(*view, &errors);
        ASSERT_NE(appRoot, nullptr) << errors.toStdString();
        view->resize(800, 1000);
        view->show();
        ASSERT_TRUE(waitWithDeletes([this] { return view->isExposed() && controller->initialized; }));
    }

    void TearDown() override {
        view.reset();
        AppRootModel::setFactory({});
        drainEvents();
    }

    QQuickItem* find(const char* key) const { return findItem(*view, QString::fromLatin1(key)); }
    bool shown(const char* key) const { return itemShown(*view, QString::fromLatin1(key)); }
    bool settled() const { return navigatorSettled(*view); }

    // Clicks the item's centre once the pages stand still, scrolled into view first.
    void click(QQuickItem* item) {
        ASSERT_NE(item, nullptr);
        ASSERT_TRUE(waitWithDeletes([this] { return settled(); }));
        scrollIntoView(item);
        const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
    }
    void click(const char* key) {
        QQuickItem* item = find(key);
        ASSERT_NE(item, nullptr) << key;
        click(item);
    }
};

} // namespace lumaret::test
