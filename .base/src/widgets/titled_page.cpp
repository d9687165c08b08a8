/*
 * Builds the page as a vertical stack with no margins or spacing: the app bar on top, then a
 * nested body layout with stretch 1 that takes all leftover height.
 */
#include "widgets/titled_page.h"

#include "widgets/app_bar.h"

#include <QVBoxLayout>

TitledPage::TitledPage(const QString& title, bool showBack, QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_appBar = new AppBar(title, showBack, this);
    layout->addWidget(m_appBar);
    m_body = new QVBoxLayout();
    m_body->setContentsMargins(0, 0, 0, 0);
    m_body->setSpacing(0);
    layout->addLayout(m_body, 1);
}
