/*
 * Builds a titled, scrolling page with one card per step of the dictation pipeline, each card
 * holding an orange title above a muted description.
 */
#include "features/how_it_works/how_it_works_page.h"

#include "theme/theme.h"
#include "widgets/section_card.h"
#include "widgets/text.h"

#include <QScrollArea>
#include <QVBoxLayout>

HowItWorksPage::HowItWorksPage(QWidget* parent) : TitledPage(QStringLiteral("工作原理"), true, parent) {
    // Title and text pairs are UTF-8 literals, converted with fromUtf8 when each card is made.
    static const std::pair<const char*, const char*> kSteps[] = {
        {"1. 口述", "在本 App 内按住麦克风说话，采集音频并上传。"},
        {"2. 语音识别", "服务端 ASR（如火山）转成文本；未配置 KEY 时会明确提示「服务未配置」。"},
        {"3. 智能润色", "LLM 去掉「嗯/那个」、合并自我纠正、自动标点排版。"},
        {"4. 复制", "将结果复制到剪贴板，由您粘贴到微信 / 钉钉 / 飞书 / WPS 等。当前版本不含系统键盘扩展。"},
    };

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // With a resizable widget and no horizontal scroll bar the cards follow the viewport's width
    // and only vertical scrolling remains.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(16, 16, 16, 16);
    col->setSpacing(12);
    for (const auto& [title, text] : kSteps) {
        auto* body = new QWidget();
        auto* bodyCol = new QVBoxLayout(body);
        bodyCol->setContentsMargins(0, 0, 0, 0);
        bodyCol->setSpacing(6);
        bodyCol->addWidget(makeText(QString::fromUtf8(title), 16, 700, palette::brandOrange(), 0, body));
        bodyCol->addWidget(makeText(QString::fromUtf8(text), 14, 400, palette::mutedInk(), 1.5, body));
        auto* card = new SectionCard(body, 16);
        card->setObjectName(QStringLiteral("stepCard"));
        col->addWidget(card);
    }
    // The stretch takes the leftover height, keeping the cards at the top of a tall window.
    col->addStretch(1);
    scroll->setWidget(content);
    bodyLayout()->addWidget(scroll);
}
