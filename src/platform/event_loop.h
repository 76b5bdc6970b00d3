#pragma once
// The daemon's main-thread event loop (filled in next).
namespace ov::platform {}
