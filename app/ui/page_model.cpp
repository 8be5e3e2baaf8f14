/*
 * Ties a page's view model to the application root: setRoot swaps the single connection to the
 * root's changed signal, forwarding it only when the change kinds overlap shownChanges, runs
 * attached for a non-null root, then signals rootChanged and changed. Error and text helpers reach
 * the snack bar only while a root is set; failureOf turns a task's exception into a value.
 */
#include "ui/page_model.h"

#include "ui/app_root_model.h"

namespace lumaret {

PageModel::PageModel(QObject* parent) : QObject(parent) {}

PageModel::~PageModel() = default;

void PageModel::setRoot(AppRootModel* root) {
    if (root == _root) {
        return;
    }
    // Dropped before the swap so the old root no longer drives this page's changed signal.
    disconnect(_rootConnection);
    _root = root;
    if (_root != nullptr) {
        _rootConnection = connect(_root, &AppRootModel::changed, this, [this](ChatController::Changes kinds) {
            if (kinds & shownChanges()) {
                Q_EMIT changed();
            }
        });
        attached();
    }
    Q_EMIT rootChanged();
    Q_EMIT changed();
}

// Requires a root to be set: there is no null check here.
ChatController& PageModel::controller() const {
    return _root->controller();
}

void PageModel::showError(std::exception_ptr error) const {
    if (_root != nullptr && error) {
        _root->snackBar()->showError(error);
    }
}

void PageModel::showText(const QString& text) const {
    if (_root != nullptr) {
        _root->snackBar()->showText(text);
    }
}

QCoro::Task<Outcome> failureOf(QCoro::Task<> task) {
    Outcome outcome;
    try {
        co_await task;
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

} // namespace lumaret
