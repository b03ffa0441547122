// hash_combine.h: folds field hashes into one, for records that hash by value.
//
//   std::size_t seed = 0;
//   hashCombine(seed, record.host);
//   hashCombine(seed, record.port);
#pragma once

#include <cstddef>
#include <functional>

namespace tessaran {

template <class T>
void hashCombine(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace tessaran
