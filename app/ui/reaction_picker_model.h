#pragma once

#include "core/emoji_catalog.h"

#include <QAbstractListModel>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace lumaret {

// The sheet's height: the available height (window less keyboard, top inset and 48, at least 120)
// capped at 252 collapsed or 560 expanded.
double reactionPickerHeight(double windowHeight, double bottomInset, double topInset, bool expanded);

// The reaction picker's filter state and its results. Starts collapsed with the whole catalogue;
// each change of the search or the category is one pass over the catalogue.
class ReactionPickerModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString selectedEmoji READ selectedEmoji WRITE setSelectedEmoji NOTIFY selectedEmojiChanged)
    Q_PROPERTY(bool expanded READ expanded NOTIFY changed)
    Q_PROPERTY(QString query READ query NOTIFY changed)
    Q_PROPERTY(QString category READ category NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(QStringList quickReactions READ quickReactions CONSTANT)
    Q_PROPERTY(QStringList categories READ categories CONSTANT)

public:
    enum Role { EmojiRole = Qt::UserRole + 1, SelectedRole, AccessibleNameRole };

    explicit ReactionPickerModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString selectedEmoji() const { return _selected; }
    void setSelectedEmoji(const QString& emoji);
    bool expanded() const { return _expanded; }
    QString query() const { return _query; }
    // Empty for "全部".
    QString category() const { return _category; }
    int count() const { return static_cast<int>(_results.size()); }
    QStringList quickReactions() const;
    QStringList categories() const;
    const std::vector<const EmojiEntry*>& results() const { return _results; }

    // Opens the catalogue view; there is no way back.
    Q_INVOKABLE void expand();
    // The search field changed: the term is trimmed and lower-cased; the category stays.
    Q_INVOKABLE void search(const QString& text);
    // Narrows to one category, keeping the search.
    Q_INVOKABLE void chooseCategory(const QString& name);
    // "全部": every category again, keeping the search.
    Q_INVOKABLE void chooseAll();
    // `expanded` is passed in so that a view's binding follows it.
    Q_INVOKABLE double height(double windowHeight, double bottomInset, double topInset, bool expanded) const {
        return reactionPickerHeight(windowHeight, bottomInset, topInset, expanded);
    }

Q_SIGNALS:
    void changed();
    void selectedEmojiChanged();

private:
    void filter();
    // Moves the rows to `next` by removing and inserting runs, never by a reset: a view keeps the
    // buttons of the entries that stay, and a keystroke rebuilds only those that come.
    void replaceResults(std::vector<const EmojiEntry*> next);

    QString _selected;
    bool _expanded = false;
    QString _query;
    QString _category;
    std::vector<const EmojiEntry*> _results;
};

} // namespace lumaret
