; kv282 timing text: placeholder until the model's timing is written
