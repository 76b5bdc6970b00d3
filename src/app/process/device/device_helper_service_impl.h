#pragma once
namespace device_helper {}
