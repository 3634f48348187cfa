/*
 * Holds the Python-visible signatures and docstrings of the engine as plain string constants, with
 * no logic of its own. Each `_sig` string is the one-line form of a call and the matching `_doc`
 * string explains its arguments, so a changed default or shape has to be edited in both. Adjacent
 * literals are joined without a separator, which makes the spaces and newlines inside the quotes
 * part of the text. Being inline constexpr, the constants can be included from several translation
 * units and still have one definition.
 */
#pragma once
// Signature texts and docstrings of the Python surface, exactly as users see
// them (misspellings included).

namespace kelvor::text {

// The leading newline and the indentation belong to the text; Python's help tools strip the common
// indentation when they show it.
inline constexpr const char* kModuleDoc =
    "\n"
    "        GPU-accelerated Differentiable Winding Number Field library.\n"
    "        \n"
    "        Compatible with any framework supporting DLPack / Array API \n"
    "        (PyTorch, JAX, CuPy, etc.). All inputs must reside on the same \n"
    "        CUDA device.\n"
    "    ";

// The device named in these signatures is text and checks nothing. What is accepted follows from
// the array types and device_of in arrays.hpp.
inline constexpr const char* k_init_triangles_sig =
    "def __init__(self, triangles: Array[N, 3, 3; float32; cuda]) -> None";
// M and N are independent: rows of the second array select rows of the first. The text names
// uint32, while mesh_indices_of takes signed and unsigned integers of 8, 16, 32 and 64 bits.
inline constexpr const char* k_init_mesh_sig =
    "def __init__(self, vertices: Array[M, 3; float32; cuda], triange_indices: Array[N, 3; uint32; cuda]) -> None";
// Both arrays have the same N because row i of the normals belongs to row i of the points.
inline constexpr const char* k_init_points_sig =
    "def __init__(self, points: Array[N, 3; float32; cuda], normals: Array[N, 3; float32; cuda]) -> None";
// There is no self: the call builds and returns a new engine. K ties extra_points to extra_wn, and
// the 0.2 is repeated in k_solve_normals_doc. The literal is split inside `Array[K; float32`, so
// the space before the closing quote is needed.
inline constexpr const char* k_solve_normals_sig =
    "def solve_normals(pc: Array[N, 3; float32; cuda], extra_points: Array[K, 3; float32; cuda], extra_wn: Array[K; "
    "float32; cuda], pc_wn: Optional[Array[N; float32; cuda]] = None, alpha_extra: float = 0.2) -> KelvorEngine";
// Two lines joined by a newline, so that the decorator shows this is read as an attribute and not
// called.
inline constexpr const char* k_scaled_normals_sig =
    "@property\n"
    "def scaled_normals(self) -> Array[N, 3]";
// The -1 defaults are markers, not usable values: any negative beta or epsilon selects the
// built-in default, which for beta depends on the kind of geometry. The throughput benchmark
// passes -1 for both in the same way.
inline constexpr const char* k_compute_sig =
    "def compute(self, queries: Array[N, 3; flaot32; cuda], beta: float32 = -1, epsilon: float32 = -1, stream: "
    "uint64_t = 0) -> Array";
// There is no beta here, as the exact sum has no far groups to accept or refuse.
inline constexpr const char* k_brute_force_sig =
    "def brute_force(self, queries: Array[N, 3; float32, cuda], epsilon: float32 = -1, stream: uint64_t = 0)-> Array";
// Takes one value per query and returns one row per point, so Q and N are unrelated. The queries
// themselves are not an argument, unlike in `vjp`, which takes both.
inline constexpr const char* k_grad_scaled_normals_sig =
    "def grad_scaled_normals(self, grad_output: Array[Q; float32; cuda]) -> Array[N, 3; float32; cuda]";
inline constexpr const char* k_grad_points_sig =
    "def grad_points(self, grad_output: Array[Q; float32; cuda]) -> Array[N, 3; float32; cucda]";
inline constexpr const char* k_dump_sig = "def dump(self) -> str";
// The corner order fixes the sign of the result. Corners (0,0,0), (1,0,0), (0,1,0) run
// counter-clockwise seen from +z, so that side is the front; swapping two of them negates the
// triangle's signed solid angle and with it its contribution.
inline constexpr const char* k_init_triangles_doc =
    "\n"
    "                Initialize the engine using a triangle soup.\n"
    "                \n"
    "                Parameters\n"
    "                ----------\n"
    "                triangles : Array\n"
    "                    A (N, 3, 3) float32 CUDA array holding N triangles\n"
    "                    which consists of 3 vertices. \n"
    "                    Note: Order the vertices counter-clockwise when seen from the front. \n"
    "            ";
// Sharing pays off as soon as triangles meet. A cube has 8 vertices and 12 triangles: 24 floats
// and 36 indices in this form, against 108 floats as a soup.
inline constexpr const char* k_init_mesh_doc =
    "\n"
    "                Initialize the engine using a triangle soup with N Triangles using M shared vertices.\n"
    "                \n"
    "                Parameters\n"
    "                ----------\n"
    "                vertices : Array\n"
    "                    A (M, 3) float32 CUDA array holding M vertices.\n"
    "                triangle_indices: Array\n"
    "                    A (N, 3) index array, where each row defines the three vertices of a triangle.\n"
    "                    Note: Order the vertices counter-clockwise when seen from the front. \n"
    "            ";
// Length carries meaning here: the winding number is linear in these vectors, so doubling every
// normal doubles the result. For n evenly spread points on a unit sphere each length is 4 pi / n,
// as the throughput benchmark sets it; unit-length normals would give values n / (4 pi) times as
// large.
inline constexpr const char* k_init_points_doc =
    "\n"
    "                Initialize the engine using a point cloud with scaled normals.\n"
    "                \n"
    "                Parameters\n"
    "                ----------\n"
    "                points : Array\n"
    "                    A (N, 3) float32 CUDA array of point positions.\n"
    "                normals : Array\n"
    "                    A (N, 3) float32 CUDA array of scaled normals. \n"
    "                    The scaled normal direction is the orientation,\n"
    "                    the scale the associated voronoi area.\n"
    "            ";
// The default target of 0.5 is the value on a smooth closed surface, halfway between 0 outside and
// 1 inside. Those targets alone do not tell the two sides apart, which is what the extra points
// with known values add.
inline constexpr const char* k_solve_normals_doc =
    "\n"
    "                Solves for optimal scaled normals for a point cloud.\n"
    "\n"
    "                This solver finds the orientation and scale (area) of normals that \n"
    "                best satisfy the provided winding number constraints.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                pc : Array\n"
    "                    (N, 3) CUDA array of source points.\n"
    "                extra_points : Array\n"
    "                    (K, 3) CUDA array of query points with known winding values.\n"
    "                extra_wn : Array\n"
    "                    (K,) CUDA array of target winding values at extra_points.\n"
    "                pc_wn : Array, optional\n"
    "                    (N,) CUDA array of target winding values for the source points. \n"
    "                    If None, defaults to 0.5 for all points.\n"
    "                alpha_extra : float, optional\n"
    "                    Weighting factor for the 'extra_points' constraints relative to \n"
    "                    the point cloud constraints. A lower value prioritizes the \n"
    "                    pc_wn (0.5) manifold. Default is 0.2.\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                KelvorEngine\n"
    "                    A new engine instance initialized with the point cloud and the solved normals.\n"
    "            ";
// Because the caller gets a copy, writing into it leaves the engine unchanged; `refit_normals` is
// the call that replaces the stored normals.
inline constexpr const char* k_scaled_normals_doc =
    "\n"
    "                Returns a copy of the scaled normals currently stored in the engine.\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                Array\n"
    "                    (N, 3) float32 CUDA array.\n"
    "                \n"
    "                Note\n"
    "                ----\n"
    "                If the engine is in Triangle Mesh mode, this will return an empty array,\n"
    "                as there are no normals stored for triangle representations.\n"
    "            ";
// Epsilon is a length in the units of the positions, not a fraction of the cloud's size. The
// default 1/250 is 0.004, so smoothing starts below a distance of 0.008, and a cloud given in much
// smaller or larger units needs its own value. The beta defaults, 2.0 and 2.3, are stated again in
// the derivative docstrings and have to stay equal there.
inline constexpr const char* k_compute_doc =
    "\n"
    "                Computes the winding number at the given query locations.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                queries : Array\n"
    "                    (N, 3) CUDA array of query points.\n"
    "                beta    : float\n"
    "                    Scalar that controlls the degree of approximation.\n"
    "                    Larger beta leads to more precise results, but also slower execution.\n"
    "                    Use any negative number to get default values.\n"
    "                    Default for point clouds is 2.0.\n"
    "                    Default flor triangles is 2.3\n"
    "                epsilon : float, optional\n"
    "                    Regularization scale (smoothing radius) used to prevent numerical \n"
    "                    singularities (NaN/infinity) when queries land near points in point clouds.\n"
    "                    Only applies to point cloud backends.\n"
    "                    - distance >= 2*epsilon: Acts as standard unregularized potential.\n"
    "                    - distance < 2*epsilon: Smoothly dampens potential to a finite maximum.\n"
    "                    Use any negative number to use the default value (1/250).\n"
    "                stream  : int, optional\n"
    "                    The raw 64-bit identifier (handle) of a CUDA stream. \n"
    "                    Allows enqueuing operations asynchronously within deep learning frameworks.\n"
    "                    For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.\n"
    "                    Default is 0 (the default/null stream).\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                (N,) float32 CUDA array holding the winding numbers.\n"
    "            ";
// The cost is the number of primitives times the number of queries: 99904 triangles and 1M queries
// make about 1e11 pairs. Epsilon means the same as in `compute`, so with equal values the two
// results differ by the far-field approximation and rounding, not by the smoothing.
inline constexpr const char* k_brute_force_doc =
    "\n"
    "                Computes the winding numbers at the given query location with brute force on GPU.\n"
    "                This is O(N^2) but precise.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                queries : Array\n"
    "                    (N, 3) CUDA array of query points.\n"
    "                epsilon : float, optional\n"
    "                    Regularization scale (smoothing radius) used to prevent numerical \n"
    "                    singularities (NaN/infinity) when queries land near points in point clouds.\n"
    "                    Only applies to point cloud backends.\n"
    "                    - distance >= 2*epsilon: Acts as standard unregularized potential.\n"
    "                    - distance < 2*epsilon: Smoothly dampens potential to a finite maximum.\n"
    "                    Use any negative number to use the default value (1/250).\n"
    "                stream  : int, optional\n"
    "                    The raw 64-bit identifier (handle) of a CUDA stream. \n"
    "                    Allows enqueuing operations asynchronously within deep learning frameworks.\n"
    "                    For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.\n"
    "                    Default is 0 (the default/null stream).\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                (N,) float32 CUDA array holding the winding numbers.\n"
    "          ";
// Each returned row sums over the queries. With grad_output (2, -1) at two queries, row i is 2 *
// dw0/dn_i - dw1/dn_i. As w is linear in the normals, dw/dn does not depend on their current
// values.
inline constexpr const char* k_grad_scaled_normals_doc =
    "\n"
    "                Compute the Vector-Jacobian Product (VJP) for the scaled normals.\n"
    "\n"
    "                This function propagates the gradient of a scalar loss function with \n"
    "                respect to the computed winding numbers back to the input normals.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                grad_output : Array\n"
    "                    (Q,) float32 CUDA array representing the gradient of the loss \n"
    "                    with respect to the winding numbers at each query location \n"
    "                    (dL/dw).\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                Array\n"
    "                    (N, 3) float32 CUDA array representing the gradient of the loss \n"
    "                    with respect to the input scaled normals (dL/dn). \n"
    "                    Calculated as: dL/dn = (dL/dw)^T * (dw/dn).\n"
    "\n"
    "                Note\n"
    "                ----\n"
    "                If the engine was initialized in Triangle Mesh mode, this returns \n"
    "                an array of zeros as normals are not primary inputs.\n"
    "                SUBJECT TO CHANGE\n"
    "            ";
// Unlike the derivative by the normals, this one depends on the normals too: a point's
// contribution is a kernel of its position dotted with its normal, so a zero normal gives a zero
// row.
inline constexpr const char* k_grad_points_doc =
    "\n"
    "                Compute the Vector-Jacobian Product (VJP) for the source point positions.\n"
    "\n"
    "                Propagates the gradient of the loss from the query locations back to \n"
    "                the source geometry positions (vertices or point cloud centers).\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                grad_output : Array\n"
    "                    (Q,) float32 CUDA array representing the gradient of the loss \n"
    "                    with respect to the winding numbers at each query location \n"
    "                    (dL/dw).\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                Array\n"
    "                    (N, 3) float32 CUDA array representing the gradient of the loss \n"
    "                    with respect to the source positions (dL/dp).\n"
    "                    \n"
    "                Note\n"
    "                ----\n"
    "                For point clouds, this computes the gradient w.r.t. point positions.\n"
    "                For meshes, this computes the gradient w.r.t triangle vertice positions.\n"
    "                SUBJECT TO CHANGE\n"
    "            ";
// The result is text for people to read, and nothing here promises a fixed format.
inline constexpr const char* k_dump_doc =
    "\n"
    "            Returns a detailed string representation of the internal BVH8 Tree.\n"
    "          ";
}  // namespace kelvor::text
