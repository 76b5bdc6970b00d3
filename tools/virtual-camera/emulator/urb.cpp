/*
 * Takes URBs out of a connection's in-flight queues, either one to the caller or all of them to
 * the done queue.
 */
#include "emulator/urb.h"

namespace ovtest::vcam {

std::unique_ptr<Urb> Connection::take(unsigned long clientAddress) {
  for (auto* list : {&stream, &status, &heldControls}) {
    for (auto it = list->begin(); it != list->end(); ++it) {
      if ((*it)->clientAddress == clientAddress) {
        std::unique_ptr<Urb> urb = std::move(*it);
        list->erase(it);
        return urb;
      }
    }
  }
  // A URB that has already moved to done is not found either.
  return nullptr;
}

void Connection::completeAll(int completionStatus) {
  for (auto* list : {&heldControls, &stream, &status}) {
    while (!list->empty()) {
      std::unique_ptr<Urb> urb = std::move(list->front());
      list->pop_front();
      urb->status = completionStatus;
      // Bulk URBs keep the bytes they hold, so one with 512 bytes reports 512; other kinds report
      // none.
      urb->actualLength = urb->kind == UrbKind::Bulk ? urb->in.size() : 0;
      if (urb->kind != UrbKind::Bulk) urb->in.clear();
      for (uint32_t& actual : urb->packetActual) actual = 0;
      done.push_back(std::move(urb));
    }
  }
}

}  // namespace ovtest::vcam
