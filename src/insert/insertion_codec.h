#pragma once

// The insertion channel's values, written and read in this one place. The method names and keys are those of
// channel/native_contract.h; a value is a QVariant map (an invalid QVariant: no reply).
//
//   captureTarget   args: none                                reply: {appId, windowId, elementHint?, sessionId}
//   validateTarget  args: {sessionId, appId, windowId}        reply: bool
//   insertText      args: {text, sessionId?}                  reply: {method, ok, message?, unconfirmed?,
//                                                                     clipboardLost?}
//
// The application's side reads replies as it always has, tolerantly: a missing reply is a value of its own, a
// "windowId" of any type is taken in its text form, and a value of a wrong type elsewhere throws TypeError. The
// host's side reads arguments leniently: a key of the wrong type counts as absent.

#include "insert/insertion_host.h"

#include <QString>
#include <QVariant>
#include <optional>

namespace insertion_codec {

// --- the application's side: requests out, replies in ---

QVariant encodeValidateArgs(const DesktopInsertTarget& target);
QVariant encodeInsertArgs(const DesktopInsertRequest& request);

// No reply (invalid or null) gives the empty target; anything else that is not a map, or a non-text value under
// "appId", "elementHint" or "sessionId", throws TypeError. "windowId" takes the text form of any value.
DesktopInsertTarget decodeCaptureReply(const QVariant& reply);
// Nothing when the host did not answer; a non-bool throws TypeError.
std::optional<bool> decodeValidateReply(const QVariant& reply);
// Nothing when the host did not answer. A reply that is not a map, or whose "method" or "message" is not text or
// "ok", "unconfirmed" or "clipboardLost" not a bool, throws TypeError; a missing or unknown "method" is
// "clipboardOnly", a missing flag false.
std::optional<DesktopInsertResult> decodeInsertReply(const QVariant& reply);

// --- the host's side: requests in, replies out ---

DesktopInsertTarget decodeValidateArgs(const QVariant& args);
DesktopInsertRequest decodeInsertArgs(const QVariant& args);

// Nothing gives no reply. A window id that is a decimal number travels as a number, as the hosts' handles do.
QVariant encodeCaptureReply(const std::optional<DesktopInsertTarget>& target);
QVariant encodeValidateReply(bool valid);
QVariant encodeInsertReply(const DesktopInsertResult& result);

} // namespace insertion_codec

// The text form of a channel value as the host's own language would print it: texts as they are, integers in
// decimal, booleans as "true"/"false", lists and maps in brackets.
QString channelValueText(const QVariant& value);
