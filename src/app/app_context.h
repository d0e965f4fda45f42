// The read-only record built once at start-up and handed whole to the shell: configuration and
// package information, the window icon, the embedded assets and the permission table.
//
// Built on the context thread (see startup.h); read-only and shared by the shell's threads after.
#pragma once

#include <array>
#include <cstdint>

#include "app/app_config.h"
#include "app/asset_table.h"
#include "app/permissions.h"

namespace qv::app {

inline constexpr int kIconSize = 32;

struct AppContext {
  AppConfig config;
  const AssetTable* assets = nullptr;
  PermissionTable permissions;
  std::array<uint8_t, kIconSize * kIconSize * 4> window_icon_rgba{};  // red, green, blue, alpha
};

AppContext build_app_context(const AssetTable& assets,
                             const EnvironmentReader& environment = read_process_environment);

}  // namespace qv::app
