#pragma once
// The maker's web addresses and attribution, in one place. The version
// server's address is a build setting (PELLBOX_UPDATE_URL), not listed here.

namespace pellbox::maker {

inline constexpr const char* kAttribution = "Pellbox! is made by Quorvex.me";

inline constexpr const char* kHomePage = "https://quorvex.me/";
inline constexpr const char* kProductPage = "https://quorvex.me/pellbox/";
inline constexpr const char* kDownloadPage = "https://quorvex.me/pellbox/download/";

// The maker's pages on three social networks, in the order of the About
// group's images 2, 3 and 4 (image 1 is the home page).
struct TSocialPage {
    const char* Network;
    const char* Address;
};
inline constexpr TSocialPage kSocialPages[3] = {
    {"GitHub", "https://github.com/quorvex"},
    {"Mastodon", "https://mastodon.social/@quorvex"},
    {"LinkedIn", "https://www.linkedin.com/company/quorvex"},
};

}  // namespace pellbox::maker
