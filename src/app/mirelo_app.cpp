#include "app/mirelo_app.h"

MireloApp::MireloApp(ProviderContainer& container, QWidget* parent) : QMainWindow(parent), m_container(container) {
    setWindowTitle(QStringLiteral("芦汐输入法"));
}
