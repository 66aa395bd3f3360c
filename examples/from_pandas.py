"""Communities of the Florentine families' marriages, from a pandas DataFrame of named edges.

python examples/from_pandas.py          # needs: pip install "orvi-core[pandas]"
"""

import pandas as pd

import orvi_core

MARRIAGES = [
    ("Acciaiuoli", "Medici"), ("Castellani", "Peruzzi"), ("Castellani", "Strozzi"),
    ("Castellani", "Barbadori"), ("Medici", "Barbadori"), ("Medici", "Ridolfi"),
    ("Medici", "Tornabuoni"), ("Medici", "Albizzi"), ("Medici", "Salviati"),
    ("Salviati", "Pazzi"), ("Peruzzi", "Strozzi"), ("Peruzzi", "Bischeri"),
    ("Strozzi", "Ridolfi"), ("Strozzi", "Bischeri"), ("Ridolfi", "Tornabuoni"),
    ("Tornabuoni", "Guadagni"), ("Albizzi", "Ginori"), ("Albizzi", "Guadagni"),
    ("Bischeri", "Guadagni"), ("Guadagni", "Lamberteschi"),
]  # fmt: skip


def main() -> pd.Series:
    frame = pd.DataFrame(MARRIAGES, columns=["family", "married_into"])
    communities = orvi_core.dataframe_communities(frame)  # a Series: family -> community
    print(f"{len(communities)} families, {len(frame)} marriages")
    print(communities.sort_values().to_string())
    return communities


if __name__ == "__main__":
    main()
