#pragma once

// Navigation as a page sees it: it asks for a route by its path or to go back, and never knows the router that
// built it. The router attaches itself to the root widget of the window, and every widget inside that root finds
// it through Navigator::of().

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class Navigator : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Navigator() override;

    // Shows the route `path`; false for an unknown path.
    virtual bool push(const QString& path) = 0;
    // Closes the top pushed page, if there is one.
    virtual void back() = 0;
    virtual bool canPop() const = 0;

    // The navigator whose root holds `widget`, or null.
    static Navigator* of(const QWidget* widget);

protected:
    // Makes this navigator the one found from `root` and from every widget placed inside it.
    void attachRoot(QWidget* root);

private:
    QPointer<QWidget> m_root;
};
