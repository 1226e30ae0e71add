git commit -m "a"
rm x
