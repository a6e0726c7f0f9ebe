#pragma once
// The guard groups by name only: what a route file's header needs to declare
// its registration, without the router and everything it includes (the
// docs files include those headers too).
namespace davrel::app {
struct Groups;
}  // namespace davrel::app
