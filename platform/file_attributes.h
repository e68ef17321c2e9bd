#pragma once
// Windows file attributes. This platform has no hidden or archive attribute (a file is hidden by a
// leading dot in its name, which the favourites files must not have), so setting them changes
// nothing; the call still reports whether the item exists, as the Windows call would.
#include <string>

namespace Platform {

bool set_hidden_archive(const std::wstring& path);

}  // namespace Platform
