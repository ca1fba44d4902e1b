#pragma once
// The log pane's font: a fixed-pitch family whatever fonts a machine has. The
// generic "monospace" name of a system is not enough: with some font packages
// installed it leads to a face that is not fixed-pitch at all.

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace pellbox {

// Known fixed-pitch families, in the order the log pane prefers them.
extern const std::span<const char* const> kFixedPitchFamilies;

// Picks the log pane's family: the first of kFixedPitchFamilies that is
// fixed-pitch here, else the system's own fixed-pitch family when it really is
// one, else the first fixed-pitch family of all the installed ones. Empty when
// the machine has none. isFixedPitch answers whether a family is installed and
// its regular face is fixed-pitch (the view asks its toolkit).
std::string ChooseFixedPitchFamily(const std::function<bool(const std::string&)>& isFixedPitch,
                                   const std::string& systemFixedFamily, const std::vector<std::string>& installed);

}  // namespace pellbox
