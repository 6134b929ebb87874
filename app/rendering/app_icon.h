#pragma once
// The application's icon: the `appIcon` sprite of the sprite sheet, drawn pixel for pixel at whole scales, for the
// window and for the PNGs of the desktop entry.
#include <QIcon>
#include <QImage>
#include <vector>

namespace quorvel::app {

constexpr const char* kAppIconSprite = "appIcon";

// The icon on a transparent ARGB32 image of `size` x `size` pixels. The sprite is drawn at the largest whole
// scale that fits, centred; below the sprite's own size it is scaled down to fit instead. A size under 1 gives a
// null image. A sheet without the sprite raises InvalidOperationError.
QImage RenderAppIcon(int size);

// The sizes the icon is rendered at, smallest first: 16, 32, 48, 64, 128, 256 and 512 pixels.
std::vector<int> AppIconSizes();

// The icon at every size of AppIconSizes(), for the window's title bar, task bar and switcher.
QIcon AppWindowIcon();

}  // namespace quorvel::app
