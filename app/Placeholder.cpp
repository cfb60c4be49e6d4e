// Keeps the application library non-empty until its sources land.
namespace {
[[maybe_unused]] constexpr int kPlaceholder = 0;
}
