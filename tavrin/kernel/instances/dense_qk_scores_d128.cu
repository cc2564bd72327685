// Dense QK-score dump launcher for head dimension 128.
#include "../dense_qk_scores_launcher.cuh"

namespace tavrin {

TAVRIN_DENSE_QK_SCORES_INSTANCE(128)

}  // namespace tavrin
