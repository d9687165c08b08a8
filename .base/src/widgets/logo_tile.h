#pragma once

// The brand tile: the logo image scaled to cover a rounded brand-orange square with a thin ink border and a
// hard shadow. When the image cannot be loaded, the tile shows the letter "芦" in white instead.

#include <QImage>
#include <QWidget>

class LogoTile : public QWidget {
    Q_OBJECT
public:
    struct Look {
        int size = 52;
        qreal radius = 12;
        int borderWidth = 2;
        QPoint shadowOffset{3, 3};
        int letterPixelSize = 22;
    };

    explicit LogoTile(const Look& look, const QString& imagePath = QStringLiteral(":/assets/brand/logo.png"),
                      QWidget* parent = nullptr);

    bool hasImage() const { return !m_image.isNull(); }
    static QString fallbackLetter() { return QStringLiteral("芦"); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Look m_look;
    QImage m_image;
};
