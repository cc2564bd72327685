// Dense QK-score dump launcher for head dimension 32.
#include "../dense_qk_scores_launcher.cuh"

namespace tavrin {

TAVRIN_DENSE_QK_SCORES_INSTANCE(32)

}  // namespace tavrin
