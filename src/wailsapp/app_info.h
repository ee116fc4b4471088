#pragma once
// The program's names as the user and the desktop see them.

namespace wailsapp {

inline constexpr char kAppName[] = "Tessaline单机版";  // window title and the name the UI shows
inline constexpr char kAppVersion[] = "1.2.10";
inline constexpr char kProgramName[] = "quillanelocal";  // the desktop's and the storage folders' name

}  // namespace wailsapp
