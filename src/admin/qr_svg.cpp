/*
 * Turns text into a QR code drawn as one SVG string, and builds the Wi-Fi join text that such a
 * code can carry. The encoder's square grid is scanned row by row, and neighbouring dark modules
 * merge into one path piece. Neither function calls the other.
 */
#include "admin/qr_svg.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quenlark::admin {

namespace {

constexpr int kQuietZone = 4;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<std::string> QrSvg(std::string_view text) {
  // Cleared first, so an ERANGE seen after a failure comes from this encoding and not from an
  // earlier call.
  errno = 0;
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeData(static_cast<int>(text.size()),
                                                         reinterpret_cast<const unsigned char*>(text.data()), 0,
                                                         QR_ECLEVEL_M));
  if (!code) {
    if (errno == ERANGE) return Fail("text too long for a QR code", ErrorKind::kInvalid);
    return Fail(std::string("encode QR code: ") + std::strerror(errno));
  }
  const int width = code->width;
  const std::string size = std::to_string(width + 2 * kQuietZone);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + size + " " + size +
                    "\" shape-rendering=\"crispEdges\"><rect width=\"" + size + "\" height=\"" + size +
                    "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  // Each row's runs of dark modules as one rectangle apiece: a small path.
  for (int y = 0; y < width; ++y) {
    // The grid is stored row after row, one byte per module; only the lowest bit is the colour,
    // hence the mask with 1.
    const unsigned char* row = code->data + static_cast<ptrdiff_t>(y) * width;
    for (int x = 0; x < width;) {
      if ((row[x] & 1) == 0) {
        ++x;
        continue;
      }
      int end = x;
      while (end < width && (row[end] & 1) != 0) ++end;
      // A run over x 0 to 6 in row 0 becomes "M4 4h7v1h-7z", shifted by the quiet zone.
      svg += "M" + std::to_string(x + kQuietZone) + " " + std::to_string(y + kQuietZone) + "h" +
             std::to_string(end - x) + "v1h-" + std::to_string(end - x) + "z";
      x = end;
    }
  }
  svg += "\"/></svg>";
  return svg;
}

std::string WifiJoinText(std::string_view ssid, std::string_view passphrase) {
  const auto escaped = [](std::string_view value) {
    std::string out;
    for (const char c : value) {
      if (c == '\\' || c == ';' || c == ',' || c == ':' || c == '"') out += '\\';
      out += c;
    }
    return out;
  };
  return "WIFI:T:WPA;S:" + escaped(ssid) + ";P:" + escaped(passphrase) + ";;";
}

}  // namespace quenlark::admin
