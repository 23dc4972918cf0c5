// The JSON request-body decoder, with the members the admin API reads (a
// rate, a session's minutes, the network settings). Properties:
//  - a body that is not one JSON object decodes nothing;
//  - whatever a valid body decodes, written back as JSON and decoded again,
//    gives the same values (the writer and the decoder agree);
//  - the decoded object, written by the one JSON writer, parses back equal.
#include <cstdint>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/json_text.h"
#include "core/time.h"
#include "fuzz/fuzz_support.h"
#include "core/json_body.h"

namespace quenlark::fuzz {
namespace {


struct Decoded {
  int64_t id = -7;
  double amountPesos = -7.5;
  int64_t durationMins = -7;
  std::optional<int64_t> dataLimitMb;
  std::string rateType = "unset";
  bool isPromo = true;
  int32_t minutes = -7;
  Time createdAt;
  std::string mode = "unset";
  WANConfig wan;
  HotspotConfig hotspot;
  std::vector<int64_t> pins;

  bool operator==(const Decoded& o) const {
    return id == o.id && amountPesos == o.amountPesos && durationMins == o.durationMins &&
           dataLimitMb == o.dataLimitMb && rateType == o.rateType && isPromo == o.isPromo && minutes == o.minutes &&
           createdAt == o.createdAt && mode == o.mode && JsonText(EncodeWAN(wan)) == JsonText(EncodeWAN(o.wan)) &&
           JsonText(EncodeHotspot(hotspot)) == JsonText(EncodeHotspot(o.hotspot)) && pins == o.pins;
  }
};

Decoded Decode(JsonBody& body) {
  Decoded d;
  body.Int("id", d.id);
  body.Number("amountPesos", d.amountPesos);
  body.Int("durationMins", d.durationMins);
  body.OptInt("dataLimitMb", d.dataLimitMb);
  body.Text("rateType", d.rateType);
  body.Bool("isPromo", d.isPromo);
  body.Int32("minutes", d.minutes);
  body.TimeText("createdAt", d.createdAt);
  body.Text("mode", d.mode);
  body.Object("wan", [&](const Json& o) { return DecodeWAN(o, d.wan); });
  body.Object("hotspot", [&](const Json& o) { return DecodeHotspot(o, d.hotspot); });
  body.List("pins", [&](const Json& list) -> Result<void> {
    for (const Json& item : list) {
      if (!item.is_number_integer()) return Fail("pin is not an integer");
      d.pins.push_back(item.get<int64_t>());
    }
    return {};
  });
  return d;
}

// The decoded values as a body, under their exact names.
std::string Encode(const Decoded& d) {
  Json out = Json::object();
  out["id"] = d.id;
  out["amountPesos"] = d.amountPesos;
  out["durationMins"] = d.durationMins;
  out["dataLimitMb"] = d.dataLimitMb ? Json(*d.dataLimitMb) : Json(nullptr);
  out["rateType"] = d.rateType;
  out["isPromo"] = d.isPromo;
  out["minutes"] = d.minutes;
  out["createdAt"] = d.createdAt.Rfc3339();
  out["mode"] = d.mode;
  out["wan"] = EncodeWAN(d.wan);
  out["hotspot"] = EncodeHotspot(d.hotspot);
  out["pins"] = d.pins;
  return JsonText(out);
}

}  // namespace
}  // namespace quenlark::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenlark;
  using namespace quenlark::fuzz;
  static const bool ready = (QuietCheckedLogs(), true);
  (void)ready;

  const std::string_view text = AsText(data, size);
  JsonBody body(text);
  const bool object_ok = body.ok();
  Require(body.object().is_object(), "the decoded value is an object");

  const std::string written = JsonText(body.object());
  Require(Json::accept(written), "the writer's text of a decoded body is JSON", written);
  Require(Json::parse(written) == body.object(), "a decoded body written and parsed again is equal", written);

  const Decoded first = Decode(body);
  if (!object_ok) {
    Require(first == Decoded{}, "a body that is not one JSON object decodes nothing", text);
    return 0;
  }
  if (!body.ok()) return 0;  // a member of the wrong type: refused as a whole

  const std::string again_text = Encode(first);
  JsonBody again(again_text);
  const Decoded second = Decode(again);
  Require(again.ok(), "decoded values written back decode again", again_text);
  Require(second == first, "decoded values written back decode to the same values", again_text);
  return 0;
}
