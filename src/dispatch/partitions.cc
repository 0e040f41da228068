#include "dispatch/partitions.h"

#include <algorithm>

namespace dispatch {
namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Matches "\w+\-\d+$" against the rest of a region after its prefix and dash. \w has no dash in
// it, so the word part runs exactly up to the only dash left; no backtracking is needed.
bool MatchesWordDashDigits(std::string_view rest) {
  std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return false;
  std::string_view word = rest.substr(0, dash);
  std::string_view digits = rest.substr(dash + 1);
  return std::all_of(word.begin(), word.end(), IsWordChar) &&
         std::all_of(digits.begin(), digits.end(), IsDigit);
}

}  // namespace

bool RegionMatches(const Partition& partition, std::string_view region) {
  for (std::string_view prefix : partition.region_prefixes) {
    if (region.size() > prefix.size() && region.substr(0, prefix.size()) == prefix &&
        region[prefix.size()] == '-' && MatchesWordDashDigits(region.substr(prefix.size() + 1))) {
      return true;
    }
  }
  return false;
}

namespace {

const Partition* ListingPartition(std::string_view region) {
  for (const Partition& partition : Partitions()) {
    if (std::find(partition.regions.begin(), partition.regions.end(), region) !=
        partition.regions.end()) {
      return &partition;
    }
  }
  return nullptr;
}

}  // namespace

bool ListedByName(std::string_view region) { return ListingPartition(region) != nullptr; }

const Partition& SelectPartition(std::string_view region) {
  if (const Partition* listing = ListingPartition(region)) return *listing;
  std::span<const Partition> partitions = Partitions();
  for (const Partition& partition : partitions) {
    if (RegionMatches(partition, region)) return partition;
  }
  for (const Partition& partition : partitions) {
    if (partition.id == "aws") return partition;
  }
  return partitions.front();  // the generator makes sure "aws" is there
}

}  // namespace dispatch
