// The structure of an nftables table as `nft -j list table` reports it,
// reduced to comparable lines: sets ("name type flags [elements]") and maps
// ("name type : data type"), chains
// ("name type hook prio policy") and each chain's rules in order, one line per
// rule with its expressions joined by " ; " ("meta iifname == ql-lan0 ;
// tcp dport == 443 ; dnat ip 10.201.0.1:80"). Handles are left out, so two
// builds of the same table compare equal.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/result.h"

namespace quenlark::testing {

struct TableShape {
  std::vector<std::string> sets;
  std::vector<std::string> chains;
  std::map<std::string, std::vector<std::string>> rules;  // by chain
  bool operator==(const TableShape&) const = default;
};

[[nodiscard]] Result<TableShape> ParseTableShape(const std::string& nft_json);

}  // namespace quenlark::testing
