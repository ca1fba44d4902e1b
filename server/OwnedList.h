#pragma once
// Lists that own their entries (sessions, subsystem threads): taking one out
// by its address, for example to free it outside the list's lock.

#include <algorithm>
#include <memory>
#include <vector>

namespace pellbox {

// Takes the entry at `item` out of `list`; null when the list has none there.
template <class T, class U>
std::unique_ptr<T> TakeOwned(std::vector<std::unique_ptr<T>>& list, const U* item) {
    auto it = std::find_if(list.begin(), list.end(), [&](const std::unique_ptr<T>& p) { return p.get() == item; });
    if (it == list.end()) return nullptr;
    std::unique_ptr<T> taken = std::move(*it);
    list.erase(it);
    return taken;
}

}  // namespace pellbox
