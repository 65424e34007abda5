#pragma once

#include <cstddef>
#include <tuple>

// The bindings declare the arguments and results of Godot's float type as double at their 4.3
// tag and as float on their later 4.3 branch. An override takes each such type from the base
// class's own declaration of the virtual, so the extension compiles unchanged against either.

template <typename M>
struct KelvoVirtualSignature;

template <typename C, typename R, typename... A>
struct KelvoVirtualSignature<R (C::*)(A...)>
{
	using Result = R;
	using Arguments = std::tuple<A...>;
};

template <typename C, typename R, typename... A>
struct KelvoVirtualSignature<R (C::*)(A...) const>
{
	using Result = R;
	using Arguments = std::tuple<A...>;
};

template <auto M>
using kelvo_virtual_result_t = typename KelvoVirtualSignature<decltype(M)>::Result;

template <auto M, std::size_t I>
using kelvo_virtual_argument_t = std::tuple_element_t<I, typename KelvoVirtualSignature<decltype(M)>::Arguments>;

// The type of argument m_index (from 0) of the base's virtual, and the type of its result.
#define KELVO_VIRTUAL_ARGUMENT(m_base, m_method, m_index) kelvo_virtual_argument_t<&m_base::m_method, m_index>
#define KELVO_VIRTUAL_RESULT(m_base, m_method) kelvo_virtual_result_t<&m_base::m_method>
