// The one shape of every owner of a platform object above platform/: it
// releases its object when destroyed (or when Close is called) and then holds
// the empty value. The traits say what empty is, which values are live, and
// how one is released.
#pragma once

#include <utility>

namespace HTTPServer {

template <typename T, typename TTraits>
class COwnedHandle {
  public:
    COwnedHandle() = default;
    // Takes ownership of a freshly opened object, or of the empty value.
    explicit COwnedHandle(T value) : m_Value(std::move(value)) {}
    COwnedHandle(const COwnedHandle&) = delete;
    COwnedHandle& operator=(const COwnedHandle&) = delete;
    ~COwnedHandle() { Close(); }

    const T& Get() const { return m_Value; }
    bool IsValid() const { return TTraits::IsValid(m_Value); }

    // Takes ownership of a freshly created object; the holder must be empty.
    void Attach(T value) { m_Value = std::move(value); }

    void Close() {
        if (IsValid()) TTraits::Close(m_Value);
        m_Value = TTraits::Empty();
    }

  private:
    T m_Value = TTraits::Empty();
};

}  // namespace HTTPServer
