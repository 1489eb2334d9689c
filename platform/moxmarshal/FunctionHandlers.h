#pragma once
// Handlers over plain functions: the call's argument array is converted to the
// function's parameter types in order (ArgumentTraits). When an argument is
// missing or does not convert, a request is answered kRPCError_BadArgument with
// its position and the expected and found types, a notification is traced and
// dropped, and the function is not called. Extra arguments are ignored.
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "moxmarshal/ArgumentTraits.h"
#include "moxmarshal/MessageRegistrar.h"
#include "moxmarshal/RPCErrors.h"
#include "moxmarshal/Responder.h"

namespace moxmarshal {

namespace detail {

template <class Tuple, size_t... I>
bool ConvertArguments(const moxcore::serialization::Array& params, Tuple& out,
                      const std::string& method, std::string& problem, std::index_sequence<I...>) {
  bool ok = true;
  auto one = [&](auto& slot, size_t index) {
    if (!ok) return;
    using T = std::decay_t<decltype(slot)>;
    VariantPtr value = index < params.size() ? params[index] : VariantPtr();
    if (!ArgumentTraits<T>::FromVariant(value, slot)) {
      ok = false;
      problem = "bad argument " + std::to_string(index + 1) + " of \"" + method + "\": expected " +
                ArgumentTraits<T>::TypeName() + ", found " + VariantKindName(value);
    }
  };
  (void)one;
  (one(std::get<I>(out), I), ...);
  return ok;
}

template <class... Args>
bool Convert(const moxcore::serialization::Array& params, std::tuple<std::decay_t<Args>...>& out,
             const std::string& method, std::string& problem) {
  return ConvertArguments(params, out, method, problem, std::index_sequence_for<Args...>{});
}

}  // namespace detail

// A request handler over fn(Responder&, Args...). The function answers through
// the responder, now or later from any thread.
template <class... Args>
class FunctionRequestHandler : public MessageHandler {
 public:
  using Function = std::function<void(Responder&, Args...)>;
  explicit FunctionRequestHandler(Function fn) : mFn(std::move(fn)) {}

  void HandleRequest(Responder& responder, const CallContext& context,
                     const moxcore::serialization::Array& params) override {
    std::tuple<std::decay_t<Args>...> values;
    std::string problem;
    if (!detail::Convert<Args...>(params, values, context.method, problem)) {
      MOX_TRACE("moxmarshal", 5, problem);
      responder.SendError(kRPCError_BadArgument, moxcore::utility::UTF8to16(problem));
      return;
    }
    std::apply([&](auto&... a) { mFn(responder, a...); }, values);
  }
  // Sent without an id: there is nobody to answer.
  void HandleNotification(const CallContext& context,
                          const moxcore::serialization::Array& params) override {
    Responder none;
    HandleRequest(none, context, params);
  }

 private:
  Function mFn;
};

// A notification handler over fn(Args...), or fn(const SessionPtr&, Args...)
// to learn the session the notification came on.
template <class... Args>
class FunctionNotificationHandler : public MessageHandler {
 public:
  using Function = std::function<void(Args...)>;
  explicit FunctionNotificationHandler(Function fn) : mFn(std::move(fn)) {}

  void HandleNotification(const CallContext& context,
                          const moxcore::serialization::Array& params) override {
    Call(context, params);
  }
  // Sent as a request: the function runs and the caller gets a plain OK.
  void HandleRequest(Responder& responder, const CallContext& context,
                     const moxcore::serialization::Array& params) override {
    std::string problem;
    if (Call(context, params, &problem))
      responder.SendSimpleOK();
    else
      responder.SendError(kRPCError_BadArgument, moxcore::utility::UTF8to16(problem));
  }

 private:
  bool Call(const CallContext& context, const moxcore::serialization::Array& params,
            std::string* problemOut = nullptr) {
    std::string problem;
    bool ok = CallImpl(context, params, problem, static_cast<std::tuple<Args...>*>(nullptr));
    if (!ok) {
      MOX_TRACE("moxmarshal", 5, problem);
      if (problemOut) *problemOut = problem;
    }
    return ok;
  }
  template <class... A>
  bool CallImpl(const CallContext& context, const moxcore::serialization::Array& params,
                std::string& problem, std::tuple<A...>*) {
    if constexpr (sizeof...(A) > 0 &&
                  std::is_same_v<std::decay_t<std::tuple_element_t<0, std::tuple<A..., void>>>,
                                 moxtransport::SessionPtr>) {
      return CallWithSession(context, params, problem, static_cast<std::tuple<A...>*>(nullptr));
    } else {
      std::tuple<std::decay_t<A>...> values;
      if (!detail::Convert<A...>(params, values, context.method, problem)) return false;
      std::apply([&](auto&... a) { mFn(a...); }, values);
      return true;
    }
  }
  template <class S, class... Rest>
  bool CallWithSession(const CallContext& context, const moxcore::serialization::Array& params,
                       std::string& problem, std::tuple<S, Rest...>*) {
    std::tuple<std::decay_t<Rest>...> values;
    if (!detail::Convert<Rest...>(params, values, context.method, problem)) return false;
    std::apply([&](auto&... a) { mFn(context.session, a...); }, values);
    return true;
  }

  Function mFn;
};

// Deduction helpers: MakeFunctionRequestHandler(std::function<void(Responder&, A...)>).
template <class... Args>
std::shared_ptr<FunctionRequestHandler<Args...>> MakeFunctionRequestHandler(
    std::function<void(Responder&, Args...)> fn) {
  return std::make_shared<FunctionRequestHandler<Args...>>(std::move(fn));
}
template <class... Args>
std::shared_ptr<FunctionNotificationHandler<Args...>> MakeFunctionNotificationHandler(
    std::function<void(Args...)> fn) {
  return std::make_shared<FunctionNotificationHandler<Args...>>(std::move(fn));
}

}  // namespace moxmarshal
