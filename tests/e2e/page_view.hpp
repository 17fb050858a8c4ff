#pragma once

// What the status page shows, read from a window's pixels; shared by the window tests and the
// window benchmark.
#include <algorithm>

#include "desktop.hpp"

namespace pl::test {

// What the status page shows, read from its pixels (the palette of the page's style sheet).
struct PageView {
    bool amber = false;
    bool green = false;
    bool grey = false;
    bool code_shown = false;
    bool cancel_shown = false;
    int cancel_x = 0;
    int cancel_y = 0;
};

inline PageView look_at(const Image& image) {
    const Image::Rgb amber{0xf4, 0xb4, 0x00}, green{0x22, 0xc5, 0x5e}, grey{0x9c, 0xa3, 0xaf},
        border{0xe5, 0xe7, 0xeb};
    PageView view;
    int amber_count = 0, green_count = 0, grey_count = 0, dot_y = -1, rule_y = -1;
    for (int y = 0; y < image.height; ++y) {
        int border_in_row = 0;
        for (int x = 0; x < image.width; ++x) {
            Image::Rgb p = image.at(x, y);
            amber_count += p == amber;
            green_count += p == green;
            grey_count += p == grey;
            if (p == amber || p == green || p == grey) {
                dot_y = y;
            }
            border_in_row += p == border;
        }
        if (border_in_row > image.width / 2 && rule_y < 0) {
            rule_y = y;
        }
    }
    view.amber = amber_count >= 20;
    view.green = green_count >= 20;
    view.grey = grey_count >= 20;
    int left = image.width, right = -1, top = image.height, bottom = -1;
    for (int y = rule_y + 3; rule_y >= 0 && y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (image.at(x, y) == border) {
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
        }
    }
    view.cancel_shown = right - left > 20 && bottom - top > 10;
    view.cancel_x = (left + right) / 2;
    view.cancel_y = (top + bottom) / 2;
    // The code's glyphs rise well above the placeholder's underscores, over the status line.
    int dark = 0;
    for (int y = std::max(0, dot_y - 70); dot_y >= 0 && y < dot_y - 40; ++y) {
        for (int x = 0; x < image.width; ++x) {
            Image::Rgb p = image.at(x, y);
            dark += p.r + p.g + p.b < 200;
        }
    }
    view.code_shown = dark > 50;
    return view;
}

} // namespace pl::test
