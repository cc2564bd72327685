// Volta's mma.sync.aligned.m8n8k4 on the simulator (added by our patch): each quad pair (lanes
// 4p..4p+3 with 4p+16..4p+19) multiplies its own 8x4 A and 4x8 B in the instruction's documented
// register layout: .row.col with FP32 and with FP16 accumulators, and the other operand layouts
// (.col A, .row B) with FP32 accumulators. Every lane's registers are filled from the layout and
// the results read back through it, so a wrong element placement shows as a wrong value. Exit
// status 0 and the line "tensor core m8n8k4: ok" when every element agrees with the FP64 product
// (to FP32 rounding, or FP16 rounding for the FP16 accumulator).
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstdio>
#include <cstring>

// a[p][row][k], b[p][k][col], c[p][row][col] and d likewise, p the quad pair.
struct Operands {
    __half a[4][8][4];
    __half b[4][4][8];
    float c[4][8][8];
    float d[4][8][8];
};

__device__ unsigned pack(__half lo, __half hi) {
    unsigned short l, h;
    memcpy(&l, &lo, 2);
    memcpy(&h, &hi, 2);
    return l | (static_cast<unsigned>(h) << 16);
}

__device__ __half unpack(unsigned bits, int high) {
    const unsigned short v = high ? bits >> 16 : bits & 0xffff;
    __half h;
    memcpy(&h, &v, 2);
    return h;
}

// The FP32-accumulator product in the operand layouts named.
#define PRODUCT_F32(LAYOUTS)                                                                              \
    asm volatile("mma.sync.aligned.m8n8k4." LAYOUTS ".f32.f16.f16.f32 {%0, %1, %2, %3, %4, %5, %6, %7}, "  \
                 "{%8, %9}, {%10, %11}, {%12, %13, %14, %15, %16, %17, %18, %19};\n"                       \
                 : "=f"(d[0]), "=f"(d[1]), "=f"(d[2]), "=f"(d[3]), "=f"(d[4]), "=f"(d[5]), "=f"(d[6]),     \
                   "=f"(d[7])                                                                               \
                 : "r"(a0), "r"(a1), "r"(b0), "r"(b1), "f"(c[0]), "f"(c[1]), "f"(c[2]), "f"(c[3]),       \
                   "f"(c[4]), "f"(c[5]), "f"(c[6]), "f"(c[7]))

template <bool HALF_ACC, bool A_ROW, bool B_COL>
__global__ void products(Operands* o) {
    const int l = threadIdx.x, p = (l >> 2) & 3, h = (l >> 4) & 1, t = l & 3;
    // Element e of a lane: A .row (4h + t, e), .col (4h + e, t); B .col (e, 4h + t), .row (t, 4h + e).
    auto a = [&](int e) { return A_ROW ? o->a[p][4 * h + t][e] : o->a[p][4 * h + e][t]; };
    auto b = [&](int e) { return B_COL ? o->b[p][e][4 * h + t] : o->b[p][t][4 * h + e]; };
    const unsigned a0 = pack(a(0), a(1));
    const unsigned a1 = pack(a(2), a(3));
    const unsigned b0 = pack(b(0), b(1));
    const unsigned b1 = pack(b(2), b(3));
    if (HALF_ACC) {
        unsigned c[4], d[4];
        for (int r = 0; r < 4; ++r)
            c[r] = pack(__float2half(o->c[p][4 * h + t][2 * r]), __float2half(o->c[p][4 * h + t][2 * r + 1]));
        asm volatile("mma.sync.aligned.m8n8k4.row.col.f16.f16.f16.f16 {%0, %1, %2, %3}, {%4, %5}, {%6, %7}, "
                     "{%8, %9, %10, %11};\n"
                     : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3])
                     : "r"(a0), "r"(a1), "r"(b0), "r"(b1), "r"(c[0]), "r"(c[1]), "r"(c[2]), "r"(c[3]));
        for (int e = 0; e < 8; ++e) o->d[p][4 * h + t][e] = __half2float(unpack(d[e / 2], e % 2));
    } else {
        float c[8], d[8];
        for (int e = 0; e < 8; ++e) c[e] = o->c[p][(l & 1) + (e & 2) + 4 * h][(e & 4) + (l & 2) + (e & 1)];
        if (A_ROW && B_COL) PRODUCT_F32("row.col");
        if (A_ROW && !B_COL) PRODUCT_F32("row.row");
        if (!A_ROW && B_COL) PRODUCT_F32("col.col");
        if (!A_ROW && !B_COL) PRODUCT_F32("col.row");
        for (int e = 0; e < 8; ++e) o->d[p][(l & 1) + (e & 2) + 4 * h][(e & 4) + (l & 2) + (e & 1)] = d[e];
    }
}

template <bool HALF_ACC, bool A_ROW = true, bool B_COL = true>
int check(const char* name) {
    static Operands host;
    for (int p = 0; p < 4; ++p)
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j) {
                if (j < 4) {
                    host.a[p][i][j] = __float2half(0.1f + 0.0037f * ((p * 32 + i * 4 + j) % 23) - 0.05f * (i % 3));
                    host.b[p][j][i] = __float2half(0.3f - 0.0011f * ((p * 32 + j * 8 + i) % 29) + 0.02f * p);
                }
                host.c[p][i][j] = HALF_ACC ? __half2float(__float2half(0.5f + 0.01f * (i * 8 + j) - 0.1f * p))
                                           : 1.0f + 0.001f * static_cast<float>(p * 64 + i * 8 + j);
                host.d[p][i][j] = -1.0f;
            }
    Operands* device = nullptr;
    cudaMalloc(&device, sizeof(Operands));
    cudaMemcpy(device, &host, sizeof(Operands), cudaMemcpyHostToDevice);
    products<HALF_ACC, A_ROW, B_COL><<<1, 32>>>(device);
    if (cudaDeviceSynchronize() != cudaSuccess) {
        std::printf("tensor core m8n8k4: %s: launch failed\n", name);
        return 1;
    }
    cudaMemcpy(&host, device, sizeof(Operands), cudaMemcpyDeviceToHost);
    cudaFree(device);
    const double tolerance = HALF_ACC ? 1e-3 : 1e-6;
    int bad = 0;
    for (int p = 0; p < 4; ++p)
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j) {
                double want = host.c[p][i][j];
                for (int k = 0; k < 4; ++k)
                    want += static_cast<double>(__half2float(host.a[p][i][k])) * __half2float(host.b[p][k][j]);
                if (!(std::fabs(host.d[p][i][j] - want) <= tolerance * std::fabs(want))) {
                    if (bad < 5)
                        std::printf("tensor core m8n8k4: %s quad pair %d (%d, %d) got %.9g, expected %.9g\n", name, p,
                                    i, j, host.d[p][i][j], want);
                    ++bad;
                }
            }
    return bad;
}

int main() {
    const int bad = check<false>("row.col, FP32 accumulator") + check<true>("row.col, FP16 accumulator") +
                    check<false, true, false>("row.row") + check<false, false, true>("col.col") +
                    check<false, false, false>("col.row");
    if (bad) {
        std::printf("tensor core m8n8k4: %d mismatches\n", bad);
        return 1;
    }
    std::printf("tensor core m8n8k4: ok (row.col with FP32 and FP16 accumulators, row.row, col.col and col.row "
                "with FP32, four quad pairs)\n");
    return 0;
}
