// Finding a tab's unnamed widgets by what the user reads on them.
#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QList>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace kstvsync::testing {

// The one widget of type W under `root` whose text() is `text`; null (and a
// failed expectation) when there is none or more than one.
template <class W>
W* with_text(QWidget* root, const QString& text) {
    W* found = nullptr;
    int n = 0;
    for (W* w : root->findChildren<W*>())
        if (w->text() == text) {
            found = w;
            ++n;
        }
    EXPECT_EQ(n, 1) << "widgets reading \"" << text.toStdString() << "\"";
    return n == 1 ? found : nullptr;
}

inline QPushButton* button(QWidget* root, const QString& text) {
    return with_text<QPushButton>(root, text);
}

// The buttons under `root` in the order they were made.
inline QStringList button_texts(QWidget* root) {
    QStringList out;
    for (auto* b : root->findChildren<QPushButton*>()) out << b->text();
    return out;
}

}  // namespace kstvsync::testing
