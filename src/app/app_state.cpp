/*
 * Hands out the shared state as a Locked value that owns the mutex, either suspending until it is
 * free or giving up at once, and holds the start-up cells as statics built on first use.
 */
#include "app/app_state.h"

namespace lumaquill {

AppState::AppState(boost::asio::any_io_executor ex) : mutex_(std::move(ex)) {}

boost::asio::awaitable<AppState::Locked> AppState::lock() {
  auto held = co_await mutex_.lock();
  // Locked points into this object, so the AppState must outlive it.
  co_return Locked(std::move(held), &data_);
}

std::shared_ptr<AppState> create_app_state(boost::asio::any_io_executor ex) {
  return std::make_shared<AppState>(std::move(ex));
}

std::optional<AppState::Locked> AppState::try_lock() {
  auto held = mutex_.try_lock();
  if (!held.owns_lock()) return std::nullopt;
  return Locked(std::move(held), &data_);
}

WriteOnce<SessionState>& session_cell() {
  static WriteOnce<SessionState> cell;
  return cell;
}

WriteOnce<EventBus>& bus_cell() {
  static WriteOnce<EventBus> cell;
  return cell;
}

}  // namespace lumaquill
