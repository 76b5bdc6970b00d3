#pragma once
namespace device_daemon {}
