#pragma once
// The importer host: counted start-up and shutdown. Nothing here needs a
// running service, but the count is the host's contract with its plug-ins, so
// it is kept and can be watched.
#include <cstdint>
#include <functional>

namespace Ryhub {

// The first call starts the importer host; later calls only count.
void Initialize();
// The call that brings the count to 0 stops it; a call at 0 changes nothing.
void Shutdown();
bool IsInitialized();
int32_t GetInitializeCount();

namespace Testing {
// Told true when the host starts and false when it stops, after the count
// changed and outside its lock; empty removes it.
void SetLifecycleObserver(std::function<void(bool started)> observer);
}  // namespace Testing

}  // namespace Ryhub
