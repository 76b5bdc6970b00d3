#pragma once
// ov::binder: named POSIX shared memory and semaphores (filled in next).
namespace ov::binder {}
