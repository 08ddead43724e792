#pragma once
// A directory that paths are confined to: every open resolves its path from
// the directory's own descriptor, component by component in the kernel
// (openat2 with RESOLVE_BENEATH) or here where the kernel has no openat2, so
// that no link, also one swapped in while the path is resolved, leads out.

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "foundation/fs/unique_fd.h"

namespace cloud::fs {

enum class TreeLinks {
  inside,  // a link is followed while it resolves inside the tree
  none,    // any link on the way fails the open with ELOOP
};

struct TreeError {
  int code = 0;      // errno; EXDEV when the path leads out of the tree
  std::string link;  // the link that leads out, as its path below the root, when one does
};

class TreeRoot {
 public:
  // `dir` itself is looked up following links: where the tree lies is the
  // caller's choice. Its absolute path is kept when it can be learnt, so that
  // an absolute link into the tree resolves too.
  static std::expected<TreeRoot, int> open(std::string_view dir);

  // Opens `path` (relative to the root; "." is the root itself) with
  // `flags`; O_CLOEXEC is added. With O_NOFOLLOW a final link is not
  // followed, whatever `links` says.
  std::expected<UniqueFd, TreeError> open_below(std::string_view path, int flags,
                                                TreeLinks links) const;

 private:
  std::expected<UniqueFd, TreeError> open_by_components(std::string_view path, int flags,
                                                        TreeLinks links) const;

  UniqueFd fd_;
  std::string absolute_;  // "" when unknown
};

}  // namespace cloud::fs
