#include "services/ime_channel.h"

#include "providers/providers.h"

QCoro::Task<> DesktopImeChannel::commitText(QString text) {
    (void)co_await m_port->insertText(std::move(text));
}

const Provider<ImeChannel> imeChannelProvider{[](ProviderContainer&) -> std::shared_ptr<ImeChannel> {
    return std::make_shared<DesktopImeChannel>(std::make_shared<DesktopInsertionPort>());
}};
