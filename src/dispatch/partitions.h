// The AWS partitions: which regions belong where, and the DNS suffixes and endpoint forms each
// supports. The table itself is generated (partitions_data.cc, by tools/gen_partitions.py).
#pragma once

#include <span>
#include <string_view>

namespace dispatch {

struct Partition {
  std::string_view id;            // "aws", "aws-cn", ...
  std::string_view region_regex;  // as published; RegionMatches implements it
  // The published pattern is always ^PREFIX\-\w+\-\d+$ with PREFIX one of these texts.
  std::span<const std::string_view> region_prefixes;
  std::span<const std::string_view> regions;  // listed by name
  std::string_view dns_suffix;
  std::string_view dual_stack_dns_suffix;
  bool supports_fips = false;
  bool supports_dual_stack = false;
};

// Every partition, in the order a region is looked up.
std::span<const Partition> Partitions();

// Whether `region` matches the partition's region pattern (ASCII \w and \d, anchored at both
// ends, as the published regular expression reads).
bool RegionMatches(const Partition& partition, std::string_view region);

// The first partition that lists `region` by name, else the first whose pattern matches it,
// else "aws".
const Partition& SelectPartition(std::string_view region);

// Whether a partition lists `region` by name: a region no partition lists may be one newer
// than the table, or a misspelt one.
bool ListedByName(std::string_view region);

}  // namespace dispatch
