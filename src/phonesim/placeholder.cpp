// Replaced by the simulated phone.
namespace phonesim {
int PlaceholderSymbol() { return 0; }
}
