#pragma once
// Test support: where this process's writable private memory holds one text
// directly followed by another, read through /proc/self/mem. A secret is
// searched as two parts held apart, so that the test itself keeps no copy of
// the whole; the scan's own buffer is left out.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/crypto/secure_wipe.h"

namespace cloud::test_support {

namespace memory_scan_detail {

struct Range {
  std::uintptr_t lo, hi;
  std::string name;
};

// Writable private mappings, without [skip_lo, skip_hi). The sanitizers'
// shadow and reserved spaces span terabytes and hold no bytes of ours:
// mappings beyond a gibibyte are left out.
inline std::vector<Range> writable_private_mappings(std::uintptr_t skip_lo, std::uintptr_t skip_hi) {
  std::vector<Range> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string span, perms, offset, dev, inode, name;
    in >> span >> perms >> offset >> dev >> inode;
    std::getline(in >> std::ws, name);
    if (perms.size() < 4 || perms[1] != 'w' || perms[3] != 'p') continue;
    const auto dash = span.find('-');
    const std::uintptr_t lo = std::stoull(span.substr(0, dash), nullptr, 16);
    const std::uintptr_t hi = std::stoull(span.substr(dash + 1), nullptr, 16);
    if (hi - lo > (std::uintptr_t(1) << 30)) continue;
    if (skip_lo < hi && lo < skip_hi) {
      if (lo < skip_lo) out.push_back({lo, skip_lo, name});
      if (skip_hi < hi) out.push_back({skip_hi, hi, name});
    } else {
      out.push_back({lo, hi, name});
    }
  }
  return out;
}

}  // namespace memory_scan_detail

// Each place where `head` is directly followed by `tail`: its mapping, the
// offset there and up to 32 printable bytes before it. An empty list when
// there is none; a failure to look is listed too, so it never passes.
inline std::vector<std::string> copies_in_memory(std::string_view head, std::string_view tail) {
  using memory_scan_detail::Range;
  constexpr std::size_t kChunk = 1 << 20;
  const std::size_t length = kChunk + head.size() + tail.size();
  void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return {"cannot map the scan buffer"};
  char* buf = static_cast<char*>(map);
  const auto own = reinterpret_cast<std::uintptr_t>(buf);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<std::string> found;
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) found.push_back("cannot open /proc/self/mem");
  const auto ranges = mem < 0 ? std::vector<Range>{}
                              : memory_scan_detail::writable_private_mappings(own, own + (length + page - 1) / page * page);
  for (const Range& r : ranges) {
    for (std::uintptr_t at = r.lo; at < r.hi; at += kChunk) {
      const ssize_t got = ::pread(mem, buf, std::min<std::uintptr_t>(length, r.hi - at), static_cast<off_t>(at));
      if (got <= 0) continue;  // a guard page
      const std::string_view data(buf, static_cast<std::size_t>(got));
      for (auto i = data.find(tail); i != std::string_view::npos; i = data.find(tail, i + 1)) {
        // A hit from the next chunk on is that chunk's.
        if (i < head.size() || i >= kChunk + head.size() || data.substr(i - head.size(), head.size()) != head) continue;
        const std::size_t start = i - head.size();
        const std::size_t from = start >= 32 ? start - 32 : 0;
        std::string context;
        for (char c : data.substr(from, start - from)) context += (c >= 0x20 && c < 0x7f) ? c : '.';
        found.push_back((r.name.empty() ? "[anon]" : r.name) + " +" + std::to_string(at + start - r.lo) + ": " + context);
      }
    }
  }
  if (mem >= 0) ::close(mem);
  crypto::secure_wipe(buf, length);
  ::munmap(map, length);
  return found;
}

}  // namespace cloud::test_support
