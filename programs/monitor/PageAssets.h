#pragma once

#include <cstddef>

namespace korvane::monitor {

// The page's files, built into the program (EmbedPage.cmake): served from memory, so the page
// works with nothing but the program.
struct PageAsset {
    const char* path;
    const char* contentType;
    const unsigned char* data;
    std::size_t size;
};

extern const PageAsset kPageAssets[];
extern const std::size_t kPageAssetCount;

// What every answer of the page carries: only this server's scripts, styles, images and
// WebSocket; no inline script, no frames, no form posted elsewhere.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace korvane::monitor
