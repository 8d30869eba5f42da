// Node numbers and the letters that end every per-node file name.
#pragma once

namespace torvel {

// Every reader scans these nodes; higher nodes exist but are not scanned.
inline constexpr int kFirstScannedNode = 1;
inline constexpr int kLastScannedNode = 12;
// Each node up to here has a letter of its own (codes 65 to 255).
inline constexpr int kHighestNode = 191;

// "@" for 0, "A" for node 1, "L" for node 12; a negative number gives a
// character below "@", as a recipient typed as "-1" does.
inline char node_letter(int node) { return static_cast<char>((64 + node) & 0xFF); }

inline bool is_valid_node(int node) { return node >= 1 && node <= kHighestNode; }

}  // namespace torvel
