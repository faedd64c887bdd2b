# Sourced by the window comparisons: the two programs compared (the headless bench and the window
# bench, offscreen unless QT_QPA_PLATFORM says otherwise) and the helpers that read their figures.
# Expects `build` to be set.
headless="$build/velloran-bench"
window="$build/ui/velloran-window-bench"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

for tool in "$headless" "$window"; do
  [ -x "$tool" ] || { echo "no $tool: build first" >&2; exit 1; }
done

# The value of NAME=... in the text on standard input.
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
