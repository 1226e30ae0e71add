git commit -F - <<'EOF'
Fix the parser

Longer body
EOF
