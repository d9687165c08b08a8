#pragma once

#include <QMainWindow>

class ProviderContainer;

// The hub window's root view. (Placeholder until the shell lands.)
class MireloApp : public QMainWindow {
    Q_OBJECT
public:
    explicit MireloApp(ProviderContainer& container, QWidget* parent = nullptr);
    ProviderContainer& container() const { return m_container; }

private:
    ProviderContainer& m_container;
};
