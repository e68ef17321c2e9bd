#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>

namespace rq_test {

namespace fs = std::filesystem;

temp_dir::temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "rq-test-XXXXXX").string();
  if (!::mkdtemp(&pattern[0])) throw std::runtime_error("cannot make a temporary folder");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // A test may have taken the owner's rights away to provoke a failure; give them back first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

}  // namespace rq_test
