// The vector kernels, written once over a lane traits type T (T::lanes floats per register) and
// included by one file per instruction set: P010, the PQ curve read from a table (pq_table), within
// one code of its powers.

namespace larkspool::stream_capture::detail {
namespace {

// The helpers must melt into the row loops: called out of line, their vectors go through memory.
#define LARKSPOOL_VECTOR_INLINE [[gnu::always_inline]] inline

// log2 of positive normal numbers (Cephes' logarithm polynomial).
template <class T>
LARKSPOOL_VECTOR_INLINE typename T::vf log2_vec(typename T::vf x) {
  using vf = typename T::vf;
  using vi = typename T::vi;
  vi bits = T::as_int(x);
  vi exponent = T::sub_i(T::srli23(bits), T::set1_i(127));
  vf m = T::as_float(T::or_i(T::and_i(bits, T::set1_i(0x7FFFFF)), T::set1_i(0x3F800000)));
  auto big = T::cmpgt(m, T::set1(1.41421356f));
  m = T::select(big, T::mul(m, T::set1(0.5f)), m);
  vf e = T::add(T::cvt(exponent), T::select(big, T::set1(1.0f), T::set1(0.0f)));
  vf t = T::sub(m, T::set1(1.0f));
  vf z = T::mul(t, t);
  static constexpr float p[] = {7.0376836292E-2f,  -1.1514610310E-1f, 1.1676998740E-1f,
                                -1.2420140846E-1f, 1.4249322787E-1f,  -1.6668057665E-1f,
                                2.0000714765E-1f,  -2.4999993993E-1f, 3.3333331174E-1f};
  vf y = T::set1(p[0]);
  for (int i = 1; i < 9; ++i) y = T::add(T::mul(y, t), T::set1(p[i]));
  y = T::mul(T::mul(y, t), z);
  y = T::sub(y, T::mul(T::set1(0.5f), z));
  vf ln = T::add(t, y);
  return T::add(e, T::mul(ln, T::set1(1.44269504088896341f)));
}

// 2^v for v in about -126..127 (Cephes' exp2 polynomial).
template <class T>
LARKSPOOL_VECTOR_INLINE typename T::vf exp2_vec(typename T::vf v) {
  using vf = typename T::vf;
  v = T::min(T::max(v, T::set1(-126.0f)), T::set1(127.0f));
  vf whole = T::round_nearest(v);
  vf f = T::sub(v, whole);
  static constexpr float p[] = {1.535336188319500E-4f, 1.339887440266574E-3f, 9.618437357674640E-3f,
                                5.550332471162809E-2f, 2.402264791363012E-1f, 6.931472028550421E-1f};
  vf y = T::set1(p[0]);
  for (int i = 1; i < 6; ++i) y = T::add(T::mul(y, f), T::set1(p[i]));
  y = T::add(T::mul(y, f), T::set1(1.0f));
  vf scale = T::as_float(T::slli23(T::add_i(T::round_int(whole), T::set1_i(127))));
  return T::mul(y, scale);
}

template <class T>
LARKSPOOL_VECTOR_INLINE typename T::vf pq_vec(typename T::vf relative, const PqTable& table) {
  using vf = typename T::vf;
  using vi = typename T::vi;
  vf x = T::min(T::max(relative, T::set1(0.0f)), T::set1(pq_table_top));
  vi bits = T::as_int(x);
  vi index = T::srli15(bits);
  vf along = T::mul(T::cvt(T::and_i(bits, T::set1_i((1 << PqTable::step_shift) - 1))),
                    T::set1(1.0f / float(1 << PqTable::step_shift)));
  return T::add(T::gather(table.value, index), T::mul(T::gather(table.rise, index), along));
}

template <class T>
struct PqPixels {
  typename T::vf c[3];
};

// `pq` is the curve, from the table or otherwise.
template <class T, class Pq>
LARKSPOOL_VECTOR_INLINE PqPixels<T> pq2020_vec(typename T::vf r, typename T::vf g, typename T::vf b,
                                               const P010Constants& k, const Pq& pq) {
  PqPixels<T> out;
  for (int i = 0; i < 3; ++i) {
    auto dot = T::add(T::mul(r, T::set1(k.m2020[i][0])), T::mul(g, T::set1(k.m2020[i][1])));
    dot = T::add(dot, T::mul(b, T::set1(k.m2020[i][2])));
    out.c[i] = pq(T::mul(dot, T::set1(k.nits_scale)));
  }
  return out;
}

template <class T>
LARKSPOOL_VECTOR_INLINE typename T::vf dot3_vec(const PqPixels<T>& p, const float* coef) {
  auto dot = T::add(T::mul(p.c[0], T::set1(coef[0])), T::mul(p.c[1], T::set1(coef[1])));
  return T::add(dot, T::mul(p.c[2], T::set1(coef[2])));
}

template <class T>
LARKSPOOL_VECTOR_INLINE typename T::vi p010_codes(typename T::vf v) {
  auto code = T::round_int(T::mul(v, T::set1(1023.0f)));
  code = T::clamp_i(code, 0, 1023);
  return T::slli6(code);
}

// `load(row, column)` gives the linear R, G, B of T::lanes canvas pixels; `pq` is the curve.
template <class T, class Load, class Pq>
LARKSPOOL_VECTOR_INLINE std::uint32_t p010_columns_simd(Load load, const Pq& pq, std::uint32_t width,
                                                        std::uint32_t pair, std::uint16_t* y0, std::uint16_t* y1,
                                                        std::uint16_t* uv, const P010Constants& k) {
  using vf = typename T::vf;
  constexpr std::uint32_t n = T::lanes;
  const auto& b = k.base;
  const vf d0 = T::dither_row(b.dither[(pair * 2) & 3]);
  const vf d1 = T::dither_row(b.dither[(pair * 2 + 1) & 3]);
  const vf dc = T::dither_row(b.dither[pair & 3]);
  std::uint32_t x = 0;
  for (; x + 2 * n <= width; x += 2 * n) {
    vf su[2], sv[2];
    for (std::uint32_t half = 0; half < 2; ++half) {
      std::uint32_t at = x + half * n;
      vf c0[3], c1[3];
      load(0, at, c0);
      load(1, at, c1);
      auto top = pq2020_vec<T>(c0[0], c0[1], c0[2], k, pq);
      auto bottom = pq2020_vec<T>(c1[0], c1[1], c1[2], k, pq);
      T::store_codes16(y0 + at, p010_codes<T>(T::add(T::add(dot3_vec<T>(top, b.y), T::set1(b.y[3])), d0)));
      T::store_codes16(y1 + at, p010_codes<T>(T::add(T::add(dot3_vec<T>(bottom, b.y), T::set1(b.y[3])), d1)));
      su[half] = T::add(dot3_vec<T>(top, b.u), dot3_vec<T>(bottom, b.u));
      sv[half] = T::add(dot3_vec<T>(top, b.v), dot3_vec<T>(bottom, b.v));
    }
    vf mu = T::mul(T::pair_sum_f(su[0], su[1]), T::set1(0.25f));
    vf mv = T::mul(T::pair_sum_f(sv[0], sv[1]), T::set1(0.25f));
    auto u = p010_codes<T>(T::add(T::add(mu, T::set1(b.u[3])), dc));
    auto v = p010_codes<T>(T::add(T::add(mv, T::set1(b.v[3])), dc));
    T::store_uv16(uv + x, u, v);
  }
  return x;
}

template <class T>
void p010_pair_simd(const float* const* row0, const float* const* row1, std::uint32_t width, std::uint32_t pair,
                    std::uint16_t* y0, std::uint16_t* y1, std::uint16_t* uv, const P010Constants& k) {
  auto load = [&](int row, std::uint32_t at, typename T::vf(&c)[3]) {
    const float* const* planes = row == 0 ? row0 : row1;
    for (int i = 0; i < 3; ++i) c[i] = T::loadf(planes[i] + at);
  };
  const PqTable& table = pq_table();
  auto pq = [&](typename T::vf relative) { return pq_vec<T>(relative, table); };
  std::uint32_t x = p010_columns_simd<T>(load, pq, width, pair, y0, y1, uv, k);
  p010_pair_scalar(row0, row1, x, width, pair, y0, y1, uv, k);
}

// `pq` as for p010_columns_simd.
template <class T, class Pq>
LARKSPOOL_VECTOR_INLINE void p010_bgra_rows_simd(const std::uint8_t* row0, const std::uint8_t* row1,
                                                 std::uint32_t width, std::uint32_t pair, std::uint16_t* y0,
                                                 std::uint16_t* y1, std::uint16_t* uv, const P010Constants& k,
                                                 const Pq& pq) {
  auto load = [&](int row, std::uint32_t at, typename T::vf(&c)[3]) {
    typename T::vi px = T::load_px((row == 0 ? row0 : row1) + at * 4);
    c[0] = T::gather(k.linear8, T::channel2(px));
    c[1] = T::gather(k.linear8, T::channel1(px));
    c[2] = T::gather(k.linear8, T::channel0(px));
  };
  std::uint32_t x = p010_columns_simd<T>(load, pq, width, pair, y0, y1, uv, k);
  p010_bgra_pair_scalar(row0, row1, x, width, pair, y0, y1, uv, k);
}

template <class T>
void p010_bgra_pair_simd(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint32_t pair,
                         std::uint16_t* y0, std::uint16_t* y1, std::uint16_t* uv, const P010Constants& k) {
  const PqTable& table = pq_table();
  auto pq = [&](typename T::vf relative) { return pq_vec<T>(relative, table); };
  p010_bgra_rows_simd<T>(row0, row1, width, pair, y0, y1, uv, k, pq);
}

#undef LARKSPOOL_VECTOR_INLINE

}  // namespace
}  // namespace larkspool::stream_capture::detail
