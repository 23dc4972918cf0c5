/*
 * Reduces nft's JSON listing to text lines that can be compared. ParseTableShape walks the listing
 * in order and files sets, maps, chains and rules in a TableShape; other items, such as the
 * metainfo header, are passed over. A rule's statements go through Expression, which hands their
 * sides to Operand, and plain values end in Scalar. A form that none of them knows is printed as
 * its raw JSON, so a difference in it still shows in the comparison.
 */
#include "netns/nft_shape.h"

namespace quenlark::testing {
namespace {

// Strings lose their quotes and arrays are joined by commas, so ["ipv4_addr","ether_addr"] becomes
// ipv4_addr,ether_addr.
std::string Scalar(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out;
    for (const auto& item : v) out += (out.empty() ? "" : ",") + Scalar(item);
    return out;
  }
  return JsonText(v);
}

// "meta iifname", "ip daddr", "ct state", "ether saddr . ip saddr"; anything else as its JSON.
std::string Operand(const Json& v) {
  if (v.is_object() && v.contains("concat")) {
    std::string out;
    for (const auto& part : v["concat"]) out += (out.empty() ? "" : " . ") + Operand(part);
    return out;
  }
  if (v.is_object() && v.contains("meta")) return "meta " + Scalar(v["meta"]["key"]);
  if (v.is_object() && v.contains("ct")) return "ct " + Scalar(v["ct"]["key"]);
  if (v.is_object() && v.contains("payload")) return Scalar(v["payload"]["protocol"]) + " " + Scalar(v["payload"]["field"]);
  // Both sides may be nested: {"&":[{"ct":{"key":"mark"}},255]} reads "ct mark & 255".
  for (const char* op : {"&", "|"}) {
    if (v.is_object() && v.contains(op)) return Operand(v[op][0]) + " " + op + " " + Operand(v[op][1]);
  }
  if (v.is_object() && v.contains("set")) return "{" + Scalar(v["set"]) + "}";
  return Scalar(v);
}

std::string Expression(const Json& e) {
  if (e.contains("match")) {
    const Json& m = e["match"];
    return Operand(m["left"]) + " " + Scalar(m["op"]) + " " + Operand(m["right"]);
  }
  // These match only with a null body; a masquerade with options falls through to the JSON at the
  // end, which keeps the options.
  for (const char* verdict : {"accept", "drop", "masquerade"}) {
    if (e.contains(verdict) && e[verdict].is_null()) return verdict;
  }
  if (e.contains("reject")) {
    const Json& r = e["reject"];
    // A missing expr still leaves its separator: {"type":"tcp reset"} gives "reject tcp reset "
    // with a trailing space, which an expected line must have too.
    return r.is_object() ? "reject " + Scalar(r.value("type", Json(""))) + " " + Scalar(r.value("expr", Json("")))
                         : "reject";
  }
  for (const char* object : {"counter", "quota"}) {
    // Only a counter or quota picked through a map is handled here; a plain one ends as JSON, with
    // its numbers.
    if (e.contains(object) && e[object].is_object() && e[object].contains("map")) {
      const Json& m = e[object]["map"];
      return std::string(object) + " name " + Operand(m["key"]) + " map " + Scalar(m["data"]);
    }
  }
  if (e.contains("mangle")) return Operand(e["mangle"]["key"]) + " set " + Operand(e["mangle"]["value"]);
  if (e.contains("set") && e["set"].contains("stmt")) {
    const Json& u = e["set"];
    std::string line = Scalar(u["op"]) + " " + Scalar(u["set"]) + " { " + Operand(u["elem"]);
    for (const Json& stmt : u["stmt"]) {
      if (!stmt.contains("limit")) {
        line += " " + JsonText(stmt);
        continue;
      }
      const Json& l = stmt["limit"];
      // Rate 10 per second, burst 5 and inv true give " limit rate over 10 packets/second burst 5
      // packets"; units left out read as packets.
      line += std::string(" limit rate") + (l.value("inv", false) ? " over " : " ") + Scalar(l["rate"]) + " " +
              Scalar(l.value("rate_unit", Json("packets"))) + "/" + Scalar(l["per"]) + " burst " +
              Scalar(l.value("burst", Json(0))) + " " + Scalar(l.value("burst_unit", Json("packets")));
    }
    return line + " }";
  }
  if (e.contains("dnat")) {
    const Json& d = e["dnat"];
    return "dnat " + Scalar(d.value("family", Json(""))) + " " + Scalar(d["addr"]) + ":" + Scalar(d["port"]);
  }
  return JsonText(e);
}

}  // namespace

Result<TableShape> ParseTableShape(const std::string& nft_json) {
  try {
    const Json doc = Json::parse(nft_json);
    TableShape shape;
    for (const Json& item : doc.at("nftables")) {
      if (item.contains("set")) {
        const Json& s = item["set"];
        std::string line = Scalar(s["name"]) + " " + Scalar(s["type"]);
        if (s.contains("flags")) line += " flags " + Scalar(s["flags"]);
        if (s.contains("elem")) line += " [" + Scalar(s["elem"]) + "]";
        shape.sets.push_back(line);
      } else if (item.contains("map")) {
        const Json& m = item["map"];
        std::string line = Scalar(m["name"]) + " " + Scalar(m["type"]) + " : " + Scalar(m["map"]);
        if (m.contains("elem")) line += " [" + Scalar(m["elem"]) + "]";
        // Maps share the list with sets, in listing order, so the same entries in another order
        // compare unequal.
        shape.sets.push_back(line);
      } else if (item.contains("chain")) {
        const Json& c = item["chain"];
        shape.chains.push_back(Scalar(c["name"]) + " " + Scalar(c["type"]) + " " + Scalar(c["hook"]) + " " +
                               Scalar(c["prio"]) + " " + Scalar(c["policy"]));
      } else if (item.contains("rule")) {
        const Json& r = item["rule"];
        std::string line;
        for (const Json& e : r["expr"]) line += (line.empty() ? "" : " ; ") + Expression(e);
        // A chain gets its key with its first rule, so a chain without rules is absent from this
        // map.
        shape.rules[Scalar(r["chain"])].push_back(line);
      }
    }
    return shape;
  } catch (const std::exception& e) {
    return Fail(std::string("parse nft json: ") + e.what());
  }
}

}  // namespace quenlark::testing
