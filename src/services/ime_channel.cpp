/*
 * Commits text by inserting it through the owned port and discarding the insertion's result.
 */
#include "services/ime_channel.h"

QCoro::Task<> DesktopImeChannel::commitText(QString text) {
    (void)co_await m_port->insertText(std::move(text));
}
