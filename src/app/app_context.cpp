// The application context builder; see app_context.h.
#include "app/app_context.h"

namespace qv::app {
namespace {

// The product mark at 32 x 32: an emerald disc with a lighter ring on a transparent ground.
void draw_window_icon(std::array<uint8_t, kIconSize * kIconSize * 4>& pixels) {
  const double centre = (kIconSize - 1) / 2.0;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const double dx = x - centre, dy = y - centre;
      const double distance_squared = dx * dx + dy * dy;
      uint8_t* pixel = &pixels[static_cast<size_t>((y * kIconSize + x) * 4)];
      if (distance_squared > 15.5 * 15.5) {
        pixel[0] = pixel[1] = pixel[2] = pixel[3] = 0;
      } else if (distance_squared > 12.5 * 12.5) {
        pixel[0] = 0x6E, pixel[1] = 0xE7, pixel[2] = 0xB7, pixel[3] = 0xFF;
      } else {
        pixel[0] = 0x05, pixel[1] = 0x96, pixel[2] = 0x69, pixel[3] = 0xFF;
      }
    }
  }
}

}  // namespace

AppContext build_app_context(const AssetTable& assets, const EnvironmentReader& environment) {
  AppContext context;
  context.config = build_app_config(environment);
  context.assets = &assets;
  context.permissions = build_permission_table();
  draw_window_icon(context.window_icon_rgba);
  return context;
}

}  // namespace qv::app
