// The changed rows of an image as a few bands.
#include <algorithm>
#include <limits>

#include "platform/capture/capture.h"

namespace larkspool::platform {

// Collects changed rows as at most max_bands bands, kept sorted and apart, with `end` exclusive.
// Adding 5 to 8 to bands 0 to 5 and 8 to 10 leaves one band, 0 to 10.
void ChangedRows::add(std::uint32_t first, std::uint32_t end) {
  if (first >= end) return;
  // Bands that overlap or touch the new one join it.
  auto from = std::find_if(bands_.begin(), bands_.end(), [&](const RowBand& b) { return b.end >= first; });
  auto to = std::find_if(from, bands_.end(), [&](const RowBand& b) { return b.first > end; });
  RowBand joined{first, end};
  if (from != to) {
    joined.first = std::min(first, from->first);
    joined.end = std::max(end, std::prev(to)->end);
  }
  auto at = bands_.erase(from, to);
  bands_.insert(at, joined);
  // Over the limit, the two bands with the smallest gap merge, the earliest pair on a tie.
  // Unchanged rows between them then count as changed, but no changed row is lost.
  while (bands_.size() > max_bands) {
    std::size_t closest = 0;
    auto gap = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t i = 0; i + 1 < bands_.size(); ++i)
      if (bands_[i + 1].first - bands_[i].end < gap) {
        gap = bands_[i + 1].first - bands_[i].end;
        closest = i;
      }
    bands_[closest].end = bands_[closest + 1].end;
    bands_.erase(bands_.begin() + std::ptrdiff_t(closest) + 1);
  }
}

void ChangedRows::add(const ChangedRows& other) {
  for (const auto& band : other.bands_) add(band.first, band.end);
}

// Bands that touch are always joined, so full coverage can only be a single band.
bool ChangedRows::covers(std::uint32_t height) const {
  return bands_.size() == 1 && bands_[0].first == 0 && bands_[0].end >= height;
}

}  // namespace larkspool::platform
