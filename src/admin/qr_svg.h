// QR codes drawn as SVG text, for voucher cards that print sharp at any
// size: one path of dark modules on a white square with the standard quiet
// zone of four modules, in the viewBox's module units.
//
// Thread-safety: both functions are pure; libqrencode keeps no shared state
// in the calls used here.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace quenlark::admin {

// `text` as a QR code (8-bit mode, error correction level M). Errors: the
// text is too long for a QR code, or the encoder's failure.
[[nodiscard]] Result<std::string> QrSvg(std::string_view text);

// The text phones read to join a Wi-Fi network: "WIFI:T:WPA;S:<ssid>;P:<pass>;;",
// with \ ; , : and " escaped by a backslash.
std::string WifiJoinText(std::string_view ssid, std::string_view passphrase);

}  // namespace quenlark::admin
